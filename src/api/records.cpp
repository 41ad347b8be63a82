#include "api/records.h"

#include "api/decode.h"

namespace kelpwing::api {

using internal::field;
using internal::objectOrNull;

void from_json(const Json& j, DatasetCell& v) {
  if (!objectOrNull(j, "DatasetCell")) return;
  if (auto it = j.find("value"); it != j.end()) v.value = *it;
  field(j, "status", v.status);
}
void to_json(Json& j, const DatasetCell& v) { j = Json{{"value", v.value}, {"status", v.status}}; }

void from_json(const Json& j, DatasetColumn& v) {
  if (!objectOrNull(j, "DatasetColumn")) return;
  field(j, "id", v.id);
  field(j, "key", v.key);
  field(j, "label", v.label);
  field(j, "local_only", v.local_only);
  field(j, "queued", v.queued);
}
void to_json(Json& j, const DatasetColumn& v) {
  j = Json{{"id", v.id}, {"key", v.key}, {"label", v.label}, {"local_only", v.local_only}};
  if (v.queued != 0) j["queued"] = v.queued;
}

void from_json(const Json& j, DatasetRow& v) {
  if (!objectOrNull(j, "DatasetRow")) return;
  field(j, "id", v.id);
  field(j, "row_key", v.row_key);
  field(j, "label", v.label);
  field(j, "cells", v.cells);
}
void to_json(Json& j, const DatasetRow& v) {
  j = Json{{"id", v.id}, {"row_key", v.row_key}, {"label", v.label}};
  j["cells"] = v.cells.empty() ? Json(nullptr) : Json(v.cells);
}

void from_json(const Json& j, Dataset& v) {
  if (!objectOrNull(j, "Dataset")) return;
  field(j, "id", v.id);
  field(j, "name", v.name);
  field(j, "columns", v.columns);
  field(j, "rows", v.rows);
}
void to_json(Json& j, const Dataset& v) {
  j = Json{{"id", v.id}, {"name", v.name}};
  j["columns"] = v.columns.empty() ? Json(nullptr) : Json(v.columns);
  j["rows"] = v.rows.empty() ? Json(nullptr) : Json(v.rows);
}

void from_json(const Json& j, RowFilter& v) {
  if (!objectOrNull(j, "RowFilter")) return;
  field(j, "column_key", v.column_key);
  field(j, "op", v.op);
  if (auto it = j.find("value"); it != j.end() && !it->is_null()) v.value = *it;
}
void to_json(Json& j, const RowFilter& v) {
  j = Json{{"column_key", v.column_key}, {"op", v.op}};
  if (v.value && !v.value->is_null()) j["value"] = *v.value;
}

void from_json(const Json& j, Row& v) {
  if (!objectOrNull(j, "Row")) return;
  field(j, "inn", v.inn);
  field(j, "site", v.site);
  field(j, "company_name", v.company_name);
}
void to_json(Json& j, const Row& v) {
  j = Json{{"inn", v.inn}, {"site", v.site}, {"company_name", v.company_name}};
}

void from_json(const Json& j, UsageEstimate& v) {
  if (!objectOrNull(j, "UsageEstimate")) return;
  field(j, "platform_upper_bound", v.platform_upper_bound);
  if (auto it = j.find("can_reserve"); it != j.end() && !it->is_null()) {
    v.can_reserve = it->get<bool>();
  }
}
void to_json(Json& j, const UsageEstimate& v) {
  j = Json{{"platform_upper_bound", v.platform_upper_bound}};
  j["can_reserve"] = v.can_reserve ? Json(*v.can_reserve) : Json(nullptr);
}

}  // namespace kelpwing::api
