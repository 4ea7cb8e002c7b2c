// The subcommands that manage who may see the page:
//   user add NAME [--password-stdin] | user remove NAME | user list
//   token add NAME | token remove NAME | token list
// `user add` asks for the password twice on the terminal, without echo, or
// reads one line of standard input with --password-stdin. `token add`
// prints the new token once, on standard output.
#pragma once

#include <string>
#include <vector>

namespace collector {

class AccountStore;

// `words` are those after "user" or "token". Messages go to standard
// error; the exit status is 0, 1 when it failed, 2 for bad words.
int UserCommand(AccountStore& accounts, const std::vector<std::string>& words);
int TokenCommand(AccountStore& accounts, const std::vector<std::string>& words);

}  // namespace collector
