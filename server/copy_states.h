// `mossgate copy-states FROM TO`: every state of one store copied into another.
#pragma once

#include <string>

namespace mossgate {

// Copies every state (no lock) from the store named from into the store
// named to.  A name is a PostgreSQL connection string or URI (it starts
// with "postgres://" or "postgresql://", or holds "=") or a storage
// directory (a destination directory is created when missing and held
// against a mossgate serving it, as a server holds it).  Each state is read and written whole, in pieces, and
// replaces the one of the same id at the destination, so running it again
// changes nothing.  When standard error is a terminal a progress line is
// redrawn after each state.  Returns the exit status: 0 when every state
// was copied, 1 otherwise (each failure is logged, the others still copied).
int copyStates(const std::string &from, const std::string &to);

// The command line of the subcommand (argv after the program name);
// returns the exit status (2 for a wrong command line).
int copyStatesMain(int argc, char **argv);

}  // namespace mossgate
