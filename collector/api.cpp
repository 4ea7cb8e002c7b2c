#include "collector/api.h"

#include <json/value.h>

#include "collector/json_text.h"
#include "platform/codepage.h"

namespace collector {
namespace {

std::string Base64(std::string_view bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            group = group << 8 | (j < count ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            text += j <= count ? kDigits[(group >> (18 - 6 * j)) & 0x3F] : '=';
        }
    }
    return text;
}

Json::Value Rows(const Table& table) {
    Json::Value rows(Json::arrayValue);
    for (const auto& cells : table.rows) {
        Json::Value row(Json::objectValue);
        for (std::size_t i = 0; i < cells.size() && i < table.columns.size(); ++i) {
            const std::string& name = table.columns[i];
            if (const auto* integer = std::get_if<std::int64_t>(&cells[i])) {
                row[name] = Json::Int64{*integer};
            } else if (const auto* text = std::get_if<std::string>(&cells[i])) {
                if (platform::IsValidUtf8(*text)) {
                    row[name] = *text;
                } else {
                    row[name] = Json::nullValue;
                    row[name + "_base64"] = Base64(*text);
                }
            } else {
                row[name] = Json::nullValue;
            }
        }
        rows.append(std::move(row));
    }
    return rows;
}

// Cells that begin like a formula are taken for one by spreadsheets.
bool LooksLikeFormula(const std::string& text) {
    return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string::npos;
}

std::string CsvField(const Cell& cell) {
    if (const auto* integer = std::get_if<std::int64_t>(&cell)) {
        return std::to_string(*integer);
    }
    const auto* text = std::get_if<std::string>(&cell);
    if (text == nullptr) {
        return {};
    }
    std::string value = LooksLikeFormula(*text) ? "'" + *text : *text;
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        return value;
    }
    std::string quoted = "\"";
    for (const char c : value) {
        quoted += c == '"' ? "\"\"" : std::string(1, c);
    }
    return quoted + "\"";
}

// An object with each table under its name.
Json::Value Tables(const std::map<std::string, Table>& tables) {
    Json::Value document(Json::objectValue);
    for (const auto& [name, table] : tables) {
        document[name] = Rows(table);
    }
    return document;
}

}  // namespace

std::string TableJson(const Table& table) {
    return CompactJson(Rows(table));
}

std::string SummaryJson(const std::map<std::string, Table>& summary, const SurveyFolder& surveys) {
    Json::Value document = Tables(summary);
    // A page of another section has no questionnaires to complete.
    Json::Value none(Json::arrayValue);
    for (auto& survey : document.isMember("surveys") ? document["surveys"] : none) {
        if (survey["game_id"].isString()) {
            if (auto questions = surveys.Questions(survey["game_id"].asString(),
                                                   survey["survey_id"].asInt64())) {
                survey["questions"] = *questions;
            }
        }
    }
    return CompactJson(document);
}

std::string MachineJson(std::string_view machine, const std::map<std::string, Table>& rows) {
    Json::Value document = Tables(rows);
    document["machine"] = std::string(machine);
    return CompactJson(document);
}

std::string CsvLines(const Table& table, bool header) {
    std::string lines;
    const auto line = [&](const auto& fields, auto field) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            lines += (i == 0 ? "" : ",") + field(fields[i]);
        }
        lines += "\r\n";
    };
    if (header) {
        line(table.columns, [](const std::string& name) { return name; });
    }
    for (const auto& cells : table.rows) {
        line(cells, CsvField);
    }
    return lines;
}

}  // namespace collector
