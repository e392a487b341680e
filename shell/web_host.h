#pragma once
// The web host: one process per data root that owns the web storage and
// shows the windows of every window process of that root. Started by the
// window processes as `<executable> --web-host <data root>`.
namespace quorvel {

inline constexpr const char* kWebHostOption = "--web-host";

// Whether argv asks for the host (any main() checks this first).
bool isWebHostInvocation(int argc, char** argv);
// Runs the host until a while after its last window closed; the exit code.
int runWebHost(int argc, char** argv);

}  // namespace quorvel
