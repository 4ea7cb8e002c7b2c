// One operation of the program, such as a report or a scan of the installed
// programs. While an OperationScope lives on a thread, what that thread asks
// the system is looked up once in the operation: each registry hive is
// checked for a change by another process at its first call, not at every
// call (writes of this process are seen at once, as ever), and the network
// interfaces and the root volume are read once. A change another process
// makes during the operation is seen by the next one. Scopes nest; the
// outermost one counts.
#pragma once

#include <cstdint>

namespace platform {

class OperationScope {
  public:
    OperationScope();
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;
};

// The operation under way on this thread, a number never used twice in the
// process; 0 outside any.
std::uint64_t CurrentOperation();

}  // namespace platform
