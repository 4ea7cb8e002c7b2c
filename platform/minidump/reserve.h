// Descriptors kept open from installation on, so that a process that has
// used up its descriptors still writes its dump: one for the dump file, one
// for reading /proc while the dump is written.
#pragma once

namespace platform::minidump {

enum class Reserve { DumpFile, ProcReading, Count };

// Takes the reserves that are not yet held. Called at each installation, so
// that one that could not be taken before is taken later.
void KeepReserves();

// Closes `which`, so that its place is free for the next open. Async-signal-safe.
void ReleaseReserve(Reserve which);

}  // namespace platform::minidump
