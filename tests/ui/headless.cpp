// Every window of this test program draws in memory only.
#include "ui/test_support.h"

namespace {

const bool headless = [] {
    ui::test::UseHeadless();
    return true;
}();

}  // namespace
