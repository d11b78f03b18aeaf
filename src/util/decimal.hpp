#pragma once
// Reading unsigned decimal numbers the strict way: one optional leading '+', then one or more
// ASCII digits and nothing else, within the given maximum.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvelin {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace tarvelin
