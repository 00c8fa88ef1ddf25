/*
 * Turns the database a file server has received, together with its current bindings, into editable
 * rows, and turns name and text pairs back into a binding table. The two share the placeholder
 * text: Rows writes it where no endpoint is known and Table drops it, so both need the same
 * string.
 */
#include "tavhost/EndpointBindings.h"

#include "Common/text/WhiteSpace.h"

namespace tavrin::EndpointBindings {

std::vector<Row> Rows(const TavrinFileServer& fileServer, const std::string& none) {
  std::vector<Row> rows;
  const std::optional<FileServerDatabase> database = fileServer.ReceivedFileServerDatabase();
  if (!database || !database->FileServers) return rows;
  const OrderedMap<std::string, std::string> bindings = fileServer.GetCurrentFSBindings();
  for (const FileServerInfo& info : *database->FileServers) {
    const std::string name = info.Name.value_or(std::string());
    if (name == fileServer.Name()) continue;
    Row row;
    row.Name = name;
    if (info.Endpoints)
      for (const auto& endpoint : *info.Endpoints) row.Endpoints.push_back(endpoint.value_or(std::string()));
    // A binding wins even if the database does not register it, so Endpoint need not be among
    // Endpoints.
    if (const std::string* bound = bindings.Find(name))
      row.Endpoint = *bound;
    else if (!row.Endpoints.empty())
      row.Endpoint = row.Endpoints.front();
    else
      row.Endpoint = none;
    rows.push_back(std::move(row));
  }
  return rows;
}

OrderedMap<std::string, std::string> Table(const std::vector<std::pair<std::string, std::string>>& rows,
                                           const std::string& none) {
  OrderedMap<std::string, std::string> table;
  for (const auto& [name, text] : rows) {
    const std::string endpoint(TrimBlank(text));
    // Blank texts are dropped before they can claim a name: ("a", " ") followed by ("a", " h:1 ")
    // gives a -> h:1.
    if (endpoint.empty() || endpoint == TrimBlank(none) || table.Find(name)) continue;
    table.InsertOrAssign(name, endpoint);
  }
  return table;
}

}  // namespace tavrin::EndpointBindings
