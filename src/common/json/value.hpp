// Value: a free-form JSON value held by a record field (a job's payload, a turn's history
// entries) or produced by the value writer. It boxes an nlohmann::json, whose objects keep
// their keys in ascending byte order, so headers need only <nlohmann/json_fwd.hpp>; a .cpp
// that looks inside includes <nlohmann/json.hpp> and uses get()/operator*.
//
// A Value copies deeply and compares by content. A default Value is JSON null. When a
// Value is read from text, an object key given twice keeps its later value.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/json/node.hpp"

namespace ov::json {

class Value {
 public:
  Value();
  Value(const nlohmann::json& j);
  Value(nlohmann::json&& j);
  Value(const Value& other);
  Value(Value&& other);
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  nlohmann::json& get() { return *p_; }
  const nlohmann::json& get() const { return *p_; }
  nlohmann::json& operator*() { return *p_; }
  const nlohmann::json& operator*() const { return *p_; }
  nlohmann::json* operator->() { return p_.get(); }
  const nlohmann::json* operator->() const { return p_.get(); }

  bool is_null() const;
  // Compact text (keys in byte order, invalid UTF-8 replaced by U+FFFD).
  std::string dump() const;
  // nlohmann's dump(2) layout.
  std::string dump_pretty() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::unique_ptr<nlohmann::json> p_;
};

// Conversions between the parsed node and the generic value. to_value collapses duplicate
// keys (the later value wins) and sorts keys; to_node gives members in byte order and no
// positions.
Value to_value(const Node& node);
Node to_node(const Value& value);
Node to_node(const nlohmann::json& value);

}  // namespace ov::json
