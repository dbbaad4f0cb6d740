#pragma once
// Builders of manager.db files as older releases left them, from SQL, and
// helpers that describe a database's schema for comparison.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "store/db/db.h"

namespace tvl::db::test {

// Writes a database at `version` with the shapes older releases gave to the
// tables that later steps change (columns added by a step stand last, in the
// order the steps added them), plus the given extra SQL (rows). Tables that
// no step changes are left to the schema script, as a release that predates
// them would.
//
// `with_auto_title` controls the column that was once added outside the
// versioned steps.
void write_legacy_database(const std::filesystem::path& path, int version, bool with_auto_title = true,
                           const std::string& extra_sql = {});

// Every versioned-step hook, each doing nothing: what an older file needs to
// reach the current version when the test is not about the data steps.
MigrationHooks every_hook();

// A connection that applies no pragmas and runs no migration, for looking at
// a file as it is.
Connection raw_open(const std::filesystem::path& path);

// Every object of sqlite_schema as (type, name, sql), sorted, plus the
// user_version as a pseudo entry: the whole schema in comparable form.
std::vector<std::tuple<std::string, std::string, std::string>> schema_dump(Connection& conn);

// Column description of each table: name -> "type|notnull|default|pk", with
// the foreign keys of the table under "fk:<from>". Order-insensitive, so a
// migrated file compares equal to a new one.
std::map<std::string, std::map<std::string, std::string>> table_shapes(Connection& conn);

// Names and SQL of indexes, triggers and views (tables excluded: their SQL
// text differs after ALTER TABLE).
std::set<std::pair<std::string, std::string>> derived_objects(Connection& conn);

std::vector<std::string> column_names(Connection& conn, const std::string& table);

}  // namespace tvl::db::test
