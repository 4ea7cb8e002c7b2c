#include "collector/json_text.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <memory>

namespace collector {

std::optional<Json::Value> ParseStrictJson(std::string_view text, std::string& problem) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
            problem = errors.substr(0, std::min<std::size_t>(errors.find('\n'), 200));
            return std::nullopt;
        }
    } catch (const Json::Exception&) {
        // The reader throws instead of failing at its depth limit.
        problem = "nested too deeply";
        return std::nullopt;
    }
    return value;
}

std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

}  // namespace collector
