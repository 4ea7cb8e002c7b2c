#include "platform/operation.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<std::uint64_t> lastOperation{0};
thread_local std::uint64_t current = 0;
thread_local unsigned depth = 0;

}  // namespace

OperationScope::OperationScope() {
    if (depth++ == 0) {
        current = ++lastOperation;
    }
}

OperationScope::~OperationScope() {
    if (--depth == 0) {
        current = 0;
    }
}

std::uint64_t CurrentOperation() {
    return current;
}

}  // namespace platform
