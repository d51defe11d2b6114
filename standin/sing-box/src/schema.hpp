#pragma once
// The option tables of the real engine (sing-box 1.13): for every object the
// daemon can write, the keys it knows, their types and their accepted values.
// The real engine decodes its whole configuration with unknown fields
// disallowed, so a key or value outside these tables is refused at `check`.
#include <nlohmann/json.hpp>

#include <string>

namespace standin::schema {

// Checks the document against the tables; on refusal returns false and sets
// reason, worded as the real engine words it where tests look at it.
bool check_document(const nlohmann::json& doc, std::string& reason);

}  // namespace standin::schema
