#pragma once
// The web host: one process per data root that owns the web storage and
// shows the windows of every window process of that root. Its own
// executable (shell/host_executable.h), started by the window processes.
namespace quorvel {

// Whether argv asks for the host of a data root.
bool isWebHostInvocation(int argc, char** argv);
// Runs the host until a while after its last window closed; the exit code.
int runWebHost(int argc, char** argv);

// Whether argv asks for one message box alone.
bool isMessageBoxInvocation(int argc, char** argv);
// Shows it and waits until it is closed; the exit code.
int runMessageBoxAlone(int argc, char** argv);

}  // namespace quorvel
