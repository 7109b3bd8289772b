// Included by included_file.cpp.
inline nlohmann::json parse_from_inl(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }
