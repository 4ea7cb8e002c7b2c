// How listings and the page's figures are written for the JSON API and the
// CSV export.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "collector/store.h"
#include "collector/surveys.h"

namespace collector {

// An array of objects, one per row, named by the columns. A text that is
// not UTF-8 (a refused body) is given as "<column>_base64" instead.
std::string TableJson(const Table& table);

// The figures of the page; each questionnaire carries its questions when
// the surveys folder still has that survey.
std::string SummaryJson(const std::map<std::string, Table>& summary, const SurveyFolder& surveys);

// What is stored of one machine (ReportStore::MachineRows), with its
// identifier under "machine", each table as TableJson writes it.
std::string MachineJson(std::string_view machine, const std::map<std::string, Table>& rows);

// RFC 4180 lines; a header line when `header` is set. Texts that a
// spreadsheet would take for a formula get a leading "'".
std::string CsvLines(const Table& table, bool header);

}  // namespace collector
