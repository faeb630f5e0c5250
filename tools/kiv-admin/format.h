// Rendering of kiv-admin's views: aligned text for people, JSON for scripts. Pure: every function
// takes the facts (and the time, where an age is shown) and returns text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "view.h"

namespace kiv::admin {

// Builds one JSON value in a string with the project's JSON writer primitives; commas are placed by
// the writer, so callers only say what comes next.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Takes the text written so far, leaving the writer at the same nesting (for streaming arrays).
  std::string Take();
  const std::string& text() const { return out_; }

 private:
  void Separate();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// groups
std::string GroupsText(const std::vector<GroupSummary>& groups, const Quota& quota);
std::string GroupsJson(const std::vector<GroupSummary>& groups, const Quota& quota);

// group: one or more groups (a bare Gid shows both partitions). now: Unix seconds, for uptimes.
std::string GroupDetailsText(const std::vector<GroupDetail>& groups, const Quota& quota, int64_t now);
std::string GroupDetailsJson(const std::vector<GroupDetail>& groups, const Quota& quota, int64_t now);

// node
std::string NodeText(const NodeDetail& d, int64_t now);
std::string NodeJson(const NodeDetail& d, int64_t now);

// check: one line (or one array element) per finding, then the summary.
std::string FindingText(const Finding& f);
void AppendFindingJson(JsonWriter& w, const Finding& f);
std::string SummaryText(const FindingCounts& c);
void AppendSummaryJson(JsonWriter& w, const FindingCounts& c, const Quota& quota);

// watch: one announcement received at at_ms (Unix milliseconds), payload as published. Text ends in
// "\n"; so does JSON (one object per line).
std::string AnnouncementText(std::string_view payload, int64_t at_ms);
std::string AnnouncementJson(std::string_view payload, int64_t at_ms);

// 2024-05-01T12:00:01.123Z
std::string FormatUtcMillis(int64_t ms);

}  // namespace kiv::admin
