// What the minidump writer sets up before any crash, outside a signal handler.
#pragma once

namespace platform::minidump {

// The system information and the pipe for reading module memory. Called once.
void PrepareMiniDumps();

}  // namespace platform::minidump
