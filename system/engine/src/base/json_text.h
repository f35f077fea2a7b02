// JSON reading and writing shared by every module.
#pragma once

#include <string>

#include <json/json.h>

// The styled text of a value (3-space indent, final newline).
std::string json_styled(const Json::Value& value);

// Parses a whole text, comments kept. On failure `error` holds the parser's
// formatted messages.
bool json_parse(const std::string& text, Json::Value& out, std::string& error);

// The first object of `array` whose member `key` reads as the text `text`
// (a member no text can stand for, an object say, matches nothing); null
// when there is none or `array` is not an array.
const Json::Value* json_find_by(const Json::Value& array, const char* key, const std::string& text);
