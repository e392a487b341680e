$ErrorActionPreference = 'Stop'
$resultFile = 'C:\Users\Ana\AppData\Local\Temp\quorvel-install-php-4242.result'
$relaunchPath = 'C:\Program Files\Quorvel\quorvel.exe'
$relaunchArgs = @('--open-app', 'd''avila', '--app-url-suffix', '#a b')

# The installer runs elevated in its own console; this script keeps the
# user's own rights and opens the program again once it reports success.
$deadline = (Get-Date).AddHours(2)
while (-not (Test-Path -LiteralPath $resultFile -PathType Leaf)) {
  if ((Get-Date) -gt $deadline) { exit 1 }
  Start-Sleep -Seconds 1
}
Start-Sleep -Milliseconds 200
$result = ([string](Get-Content -LiteralPath $resultFile -Raw)).Trim()
Remove-Item -LiteralPath $resultFile -Force -ErrorAction SilentlyContinue
Remove-Item -LiteralPath $PSCommandPath -Force -ErrorAction SilentlyContinue
if ($result -ne 'ok') { exit 1 }
if (-not (Test-Path -LiteralPath $relaunchPath -PathType Leaf)) { exit 1 }

# The search path as the installer left it for the whole machine.
$env:Path = [Environment]::GetEnvironmentVariable('Path', 'Machine') + ';' + [Environment]::GetEnvironmentVariable('Path', 'User')
$line = ($relaunchArgs | ForEach-Object {
  if ($_ -match '[\s"]') { '"' + (($_ -replace '(\\*)"', '$1$1\"') -replace '(\\+)$', '$1$1') + '"' } else { $_ }
}) -join ' '
$folder = Split-Path -Parent $relaunchPath
if ($line) {
  Start-Process -FilePath $relaunchPath -ArgumentList $line -WorkingDirectory $folder
} else {
  Start-Process -FilePath $relaunchPath -WorkingDirectory $folder
}
