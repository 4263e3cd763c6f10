// Every fallible operation returns its value or the finished text of its failure.
#pragma once

#include <expected>
#include <string>

template<typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text)
{
    return std::unexpected<std::string>(std::move(text));
}
