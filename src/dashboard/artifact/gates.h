// The export view of a dashboard's declaration, and the two gates an export passes before
// anything is derived: a dashboard without an `id`, or without a `requirements` object,
// cannot leave the project.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qov::dashboard::artifact {

// One declared requirement, as the export reads it.
struct Declared {
  std::string binds_to;  // empty when the declaration binds nothing
  std::string note;      // empty when there is none
};

// What the export flow reads out of `dashboard.json`.
struct Declaration {
  std::string name;                   // the dashboard (directory) name
  std::string id;                     // possibly empty
  std::string schema_version;         // possibly empty
  bool requirements_present = false;  // a `requirements` object is there, also an empty one
  std::map<std::string, Declared> requirements;  // by local name
};

// "dashboard has no id"
extern const base::Error kErrIDAbsent;
// "dashboard has no requirements declaration"
extern const base::Error kErrRequirementsAbsent;

// "dashboard %q has no id"; matches kErrIDAbsent.
struct IDAbsentError {
  std::string dashboard;
  std::string diagnostic;  // IDAbsentDiagnostic: what is wrong and how to repair it
  std::string Message() const;
};

// "dashboard %q has no requirements declaration"; matches kErrRequirementsAbsent.
struct RequirementsAbsentError {
  std::string dashboard;
  std::string diagnostic;  // RequirementsAbsentDiagnostic
  std::string Message() const;
};

std::string IDAbsentDiagnostic(std::string_view dashboard);
std::string RequirementsAbsentDiagnostic(std::string_view dashboard);

// Passes a non-empty `id`; else an IDAbsentError.
base::Error GateID(const Declaration& declaration);
// Passes when a `requirements` object is there (an empty one too); else a
// RequirementsAbsentError. Neither gate looks at the schema version: the export flow
// refuses a dashboard without one before it gets here.
base::Error GateDeclaration(const Declaration& declaration);

}  // namespace qov::dashboard::artifact
