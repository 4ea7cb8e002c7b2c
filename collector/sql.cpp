#include "collector/sql.h"

namespace collector::sql {

bool IsPostgresAddress(std::string_view address) {
    return address.starts_with("postgresql://") || address.starts_with("postgres://");
}

std::string RedactAddress(std::string_view address) {
    std::string redacted(address);
    // "scheme://user:password@host/…"
    if (const auto scheme = redacted.find("://"); scheme != std::string::npos) {
        const auto authorityEnd = redacted.find_first_of("/?", scheme + 3);
        const auto at = redacted.rfind('@', authorityEnd);
        if (at != std::string::npos && at > scheme) {
            const auto colon = redacted.find(':', scheme + 3);
            if (colon != std::string::npos && colon < at) {
                redacted.replace(colon + 1, at - colon - 1, "***");
            }
        }
    }
    // "password=…" as a parameter of the address or a key word of its own.
    for (auto found = redacted.find("password="); found != std::string::npos;
         found = redacted.find("password=", found + 1)) {
        const auto start = found + 9;
        const auto end = std::min(redacted.find_first_of("& ", start), redacted.size());
        redacted.replace(start, end - start, "***");
    }
    return redacted;
}

void Connection::RunEach(std::string_view statement,
                         const std::vector<std::vector<Value>>& parameterLists,
                         const IndexedRowHandler& onRow) {
    std::vector<Step> steps;
    steps.reserve(parameterLists.size());
    for (const auto& parameters : parameterLists) {
        steps.push_back({statement, parameters});
    }
    RunAll(steps, onRow);
}

void Connection::RunAll(const std::vector<Step>& steps, const IndexedRowHandler& onRow) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Run(steps[i].statement, steps[i].parameters, [&](const Row& row) { onRow(i, row); });
    }
}

void Connection::Begin() {
    Script(dialect().beginWrite);
}

void Connection::Send(std::string_view statement, std::vector<Value> parameters) {
    Run(statement, parameters);
}

void Connection::Commit() {
    Script("COMMIT");
}

void Connection::Rollback() {
    Script("ROLLBACK");
}

Value Borrowed(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return TextView{*text};
    }
    if (const auto* bytes = std::get_if<Bytes>(&value)) {
        return BytesView{bytes->data};
    }
    return value;
}

std::int64_t AsInteger(const Value& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return *integer;
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        return text->empty() ? 0 : std::stoll(*text);
    }
    return 0;
}

std::string AsText(const Value& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*integer);
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    if (const auto* bytes = std::get_if<Bytes>(&value)) {
        return bytes->data;
    }
    if (const auto* view = std::get_if<TextView>(&value)) {
        return std::string(view->text);
    }
    if (const auto* bytes = std::get_if<BytesView>(&value)) {
        return std::string(bytes->data);
    }
    return {};
}

}  // namespace collector::sql
