set -e
W=/work/wt/server
mkdir -p $W/skills $W/tests/skills $W/scripts/packages
cp /tmp/issue5/core/* $W/core/
cp /tmp/issue5/skills/* $W/skills/
cp /tmp/issue5/tests/core/* $W/tests/core/
cp /tmp/issue5/tests/skills/* $W/tests/skills/
cp /tmp/issue5/bench/* $W/bench/
echo chromium > $W/scripts/packages/server.txt
python3 /tmp/issue5/apply.py
