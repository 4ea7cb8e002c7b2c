#include "statistics/json_members.h"

#include <json/writer.h>

#include <string_view>

void AppendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

namespace {

void AppendValue(std::string& out, const Json::Value& value);

void AppendMembers(std::string& out, const Json::Value& object) {
    bool first = true;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!first) {
            out += ',';
        }
        first = false;
        AppendJsonString(out, it.name());
        out += ':';
        AppendValue(out, *it);
    }
}

void AppendValue(std::string& out, const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            out += "null";
            break;
        case Json::intValue:
            out += Json::valueToString(value.asLargestInt());
            break;
        case Json::uintValue:
            out += Json::valueToString(value.asLargestUInt());
            break;
        case Json::realValue:
            out += Json::valueToString(value.asDouble());
            break;
        case Json::booleanValue:
            out += Json::valueToString(value.asBool());
            break;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            value.getString(&begin, &end);
            AppendJsonString(out, std::string_view(begin, static_cast<std::size_t>(end - begin)));
            break;
        }
        case Json::arrayValue: {
            out += '[';
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                if (i > 0) {
                    out += ',';
                }
                AppendValue(out, value[i]);
            }
            out += ']';
            break;
        }
        case Json::objectValue:
            out += '{';
            AppendMembers(out, value);
            out += '}';
            break;
    }
}

}  // namespace

std::string WriteJsonMembers(const Json::Value& value) {
    std::string text;
    if (value.isObject()) {
        AppendMembers(text, value);
    } else {
        AppendValue(text, value);
    }
    text += '\n';
    return text;
}
