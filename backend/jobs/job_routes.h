// The job routes: status, newest preview frame and cancel.
#pragma once

#include "backend/http/message.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::jobs {

// Makes the service's job objects (registry, status reads, finisher records) that are unset.
void make_job_state(ServiceContext& service);

// Declares GET /api/jobs/<id>/preview, GET /api/jobs/<id> and POST /api/jobs/<id>/cancel.
void register_job_routes(ServiceContext& service);

// Route handlers, callable directly by tests.
Response handle_job_status(Request& request, const ServiceContext& service);
Response handle_job_preview(Request& request, const ServiceContext& service);
Response handle_job_cancel(Request& request, const ServiceContext& service);

}  // namespace quorvel::backend::jobs
