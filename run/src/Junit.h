// Junit: the verdict of a run as a JUnit XML file, for a CI system that shows test results. A
// view of the judge's report (Judge.h), as the screen report and tovrel-run.json are: it
// decides nothing of its own.
#pragma once

#include <string>

#include "Judge.h"

namespace Junit {

// The report as a JUnit XML document (UTF-8, XML 1.0): one <testsuite name="Tovrel"> with a
// <testcase> for each check of the run: intact blocks; each program's run, its periods on time
// and its lateness. The faults of a FAIL fail the cases of their checks (<failure> with the
// fault's line as its message); the cases of a program whose log has no lines of this run are
// <skipped/>, and so is every case of a run stopped before the pair ran. A case that passed says
// in its <system-out> what was measured. Text from the programs' lines is written as the screen
// shows it (control characters and bytes that are not UTF-8 as \xNN), so the document is valid
// whatever the lines hold.
std::string Xml(const Judge::Report& r);

}  // namespace Junit
