#pragma once
// The technician's page has always received the top-level keys of our messages in alphabetical
// order; nested values keep the order they were built in.
#include <map>
#include <string>

#include "basis/json.h"

namespace quenza::sitzung {

inline basis::Json nachricht(std::map<std::string, basis::Json> felder) {
  basis::Json j = basis::Json::object();
  for (auto& [k, v] : felder) j[k] = std::move(v);
  return j;
}

}  // namespace quenza::sitzung
