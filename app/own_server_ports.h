#pragma once
// The ports this program's own servers listen on now, which web get never
// reaches: the local server's, those of the PHP servers of this data root's
// apps (whichever process started them), and the internal browser's control
// server as its launch state names it.
#include <vector>

namespace quorvel {

class App;

std::vector<int> ownServerPorts(App& app);

}  // namespace quorvel
