#pragma once
// The rows of the endpoint bindings dialog and the table Apply makes of them: for each other file
// server of the file-server database that a file server last received, the endpoint at which it
// reaches that file server.
//
// Thread contract: none (the dialog's thread); the file server's reads take its own lock.
#include <string>
#include <vector>

#include "Common/Json/JsonTypes.h"
#include "FileServer/TavrinFileServer.h"

namespace tavrin::EndpointBindings {

struct Row {
  std::string Name;
  std::string Endpoint;                // shown in the editor
  std::vector<std::string> Endpoints;  // the endpoints the database registers, for the drop-down
};

// The rows for the file server, in the database's order, its own record left out: the endpoint is
// the binding for the name, else the first registered endpoint, else `none` (the placeholder text).
// No rows before the file server has received a database.
std::vector<Row> Rows(const TavrinFileServer& fileServer, const std::string& none);

// The table of the rows' texts (name -> trimmed text), in order; a repeated name keeps its first
// text. A row left blank, or still showing the placeholder, is not a binding: the file server then
// reaches that file server as it does without one.
OrderedMap<std::string, std::string> Table(const std::vector<std::pair<std::string, std::string>>& rows,
                                           const std::string& none);

}  // namespace tavrin::EndpointBindings
