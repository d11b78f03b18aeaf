#pragma once
// The readers of single values, shared by the stored-text and value readers: each takes the
// value met as a token and gives the field's value, or the fault's text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model/json_faults.hpp"

namespace tarvelin::json {

// Takes the token's text over.
bool string_from(Token& t, std::string& out, std::string& fault);
bool bool_from(const Token& t, bool& out, std::string& fault);
bool u32_from(const Token& t, std::uint32_t& out, std::string& fault);
bool u8_from(const Token& t, std::uint8_t& out, std::string& fault);
bool i64_from(const Token& t, std::int64_t& out, std::string& fault);
// A variant named by a string; where `index_allowed` (set-aside content), also by its index.
bool identifier_from(const Token& t, std::span<const std::string_view> names, bool index_allowed, int& index,
                     std::string& fault);

}  // namespace tarvelin::json
