// The operations of the cloud API records. Each record names the operations it has in a
// static `cloud_ops` mask; the functions below exist only for records whose mask holds
// them, so a record the device only sends has no reader and a reply has no writer.
//
//   compact   write_compact(r)             request bodies, no whitespace
//   pretty    write_pretty(r, indent)      the "request" value of an outbox entry
//             write_pretty(writer, r)      ... written straight into a pretty json::Writer
//   value     write_value(r)               a json::Value (object keys in byte order)
//   stream    read_stream<T>(text)         reply bodies
//   buffered  read_buffered<T>(node)       outbox read-back from a parsed entry
//             read_buffered_list<T>(node)  a JSON array of T, element by element
//
// Keys, order, absent rules and reader messages come from each record's field table
// (common/json/record.hpp); nothing here is written by hand per record.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"

namespace ov::cloud_messages {

enum class Op : std::uint8_t {
  compact = 1U << 0U,
  pretty = 1U << 1U,
  value = 1U << 2U,
  stream = 1U << 3U,
  buffered = 1U << 4U,
};

constexpr Op operator|(Op a, Op b) {
  return static_cast<Op>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

// The operations of a request that can be queued in the outbox, and of every record nested
// in one: the body, the outbox copy and its read-back.
inline constexpr Op kQueuedOps = Op::compact | Op::pretty | Op::buffered;

template <class T, Op op>
concept Supports = json::JsonRecord<T> && requires {
  { T::cloud_ops } -> std::convertible_to<Op>;
} && ((static_cast<std::uint8_t>(T::cloud_ops) & static_cast<std::uint8_t>(op)) != 0);

template <class T>
  requires Supports<T, Op::compact>
std::string write_compact(const T& record) {
  return json::to_compact(record);
}

// `base_indent` is the nesting level at which the record sits in the larger document; the
// first line carries no indentation (it follows the entry's key).
template <class T>
  requires Supports<T, Op::pretty>
std::string write_pretty(const T& record, int base_indent = 0) {
  return json::to_pretty(record, base_indent);
}

template <class T>
  requires Supports<T, Op::pretty>
void write_pretty(json::Writer& writer, const T& record) {
  assert(writer.style() == json::Writer::Style::pretty);
  json::write(writer, record);
}

template <class T>
  requires Supports<T, Op::value>
json::Value write_value(const T& record) {
  return json::to_value(record);
}

template <class T>
  requires Supports<T, Op::stream>
Result<T, json::JsonError> read_stream(std::string_view text) {
  return json::from_text<T>(text);
}

template <class T>
  requires Supports<T, Op::buffered>
Result<T, json::JsonError> read_buffered(const json::Node& node) {
  return json::from_node<T>(node);
}

// Reads a JSON array of T; the first element that fails fails the whole list.
template <class T>
  requires Supports<T, Op::buffered>
Result<std::vector<T>, json::JsonError> read_buffered_list(const json::Node& node) {
  return json::from_node<std::vector<T>>(node);
}

}  // namespace ov::cloud_messages
