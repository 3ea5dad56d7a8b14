/*
 * Builds the equality SELECT by joining one entity_index alias per filter to the entity row.
 * Filter i takes parameters 2i+2 and 2i+3, so with two filters f0 uses $2 and $3 and f1 uses $4
 * and $5; with zero filters the entity table is read by kind alone.
 */
#include "server/storage/query_sql.h"

namespace quelto::storage {

std::string EqualityQuerySql(std::size_t filters, const std::string& placeholder) {
  auto param = [&](std::size_t n) { return placeholder + std::to_string(n); };
  if (filters == 0) return "SELECT name, props FROM entity WHERE kind = " + param(1);
  std::string sql =
      "SELECT e.name, e.props FROM entity_index f0 "
      "JOIN entity e ON e.kind = f0.kind AND e.name = f0.name";
  for (std::size_t i = 1; i < filters; ++i) {
    std::string f = "f" + std::to_string(i);
    sql += " JOIN entity_index " + f + " ON " + f + ".kind = f0.kind AND " + f +
           ".name = f0.name AND " + f + ".property = " + param(2 * i + 2) + " AND " + f +
           ".value = " + param(2 * i + 3);
  }
  return sql + " WHERE f0.kind = " + param(1) + " AND f0.property = " + param(2) +
         " AND f0.value = " + param(3);
}

}  // namespace quelto::storage
