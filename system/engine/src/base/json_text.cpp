#include "base/json_text.h"

// The reader and styled writer are the formats every peer expects; they are
// deprecated in this JSON library but kept for byte-identical output.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::string json_styled(const Json::Value& value) {
    Json::StyledWriter writer;
    return writer.write(value);
}

bool json_parse(const std::string& text, Json::Value& out, std::string& error) {
    Json::Reader reader;
    if (reader.parse(text, out, true)) return true;
    error = reader.getFormattedErrorMessages();
    return false;
}

#pragma GCC diagnostic pop

const Json::Value* json_find_by(const Json::Value& array, const char* key, const std::string& text) {
    if (!array.isArray()) return nullptr;
    for (const Json::Value& item : array) {
        if (!item.isObject()) continue;
        const Json::Value& member = item[key];
        if (member.isConvertibleTo(Json::stringValue) && member.asString() == text) return &item;
    }
    return nullptr;
}
