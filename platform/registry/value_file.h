#pragma once
// The file of one value: its format, written whole and checked whole (value_file.cpp).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/registry/registry_store.h"

namespace plat::reg::store {

// Far above anything a program stores; guards against reading a runaway file whole.
constexpr std::size_t kMaxValueFile = std::size_t{256} << 20;

// The whole file of a value; and the value a file holds, false for a damaged one.
std::string BuildValueFile(std::string_view name, DWORD type, std::span<const std::uint8_t> data);
bool ParseValueFile(const std::string& raw, Value* v);

}  // namespace plat::reg::store
