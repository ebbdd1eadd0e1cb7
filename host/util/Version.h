// The program's version line. Apart from the help texts so that a job's log
// can name the version without the command line's texts.
#pragma once

#include <string>

namespace dmhost {

// "dmhost <version> (stream format <major>.<minor>)": what --version prints
// and the first line each job logs.
std::string VersionText();

}  // namespace dmhost
