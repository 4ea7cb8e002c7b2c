// The survey reply parser on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/survey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ParseSurveyReply({reinterpret_cast<const char*>(data), size});
    return 0;
}
