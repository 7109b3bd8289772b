#include "backend/http/route_table.h"

namespace quorvel::backend {

void RouteTable::add(std::span<const RouteDecl> rows, const ServiceContext& service) {
  for (const RouteDecl& row : rows) {
    const GroupHandler handler = row.handler;
    add(BoundRoute{std::string(row.key), row.guard, row.json_limit, row.errors,
                   [handler, &service](Request& request) { return handler(request, service); }, row.json_when_sent,
                   row.lan_client, row.data_urls, row.places == Places::Images ? &image_places() : nullptr});
  }
}

void RouteTable::add(BoundRoute row) { rows_.push_back(std::move(row)); }

const BoundRoute* RouteTable::find(std::string_view key) const {
  for (const BoundRoute& row : rows_) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

}  // namespace quorvel::backend
