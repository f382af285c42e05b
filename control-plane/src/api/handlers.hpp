// Route handlers of the core operations: diagnostics, machines, runners and sessions.
#pragma once

#include "app/app.hpp"
#include "api/routes.hpp"

namespace mavo::cp::handlers {

HttpResponse diagnostics(App& app, const RouteRequest& req);
HttpResponse listHosts(App& app, const RouteRequest& req);
HttpResponse createHost(App& app, const RouteRequest& req);
HttpResponse patchHost(App& app, const RouteRequest& req);
HttpResponse removeHost(App& app, const RouteRequest& req);
HttpResponse listForwards(App& app, const RouteRequest& req);
HttpResponse createRegistrationToken(App& app, const RouteRequest& req);
HttpResponse registerRunner(App& app, const RouteRequest& req);
HttpResponse listRunners(App& app, const RouteRequest& req);
HttpResponse listSessions(App& app, const RouteRequest& req);
HttpResponse launch(App& app, const RouteRequest& req);
HttpResponse control(App& app, const RouteRequest& req);
// Everything below /v1/toolchain: the toolchain service routes it further.
HttpResponse toolchain(App& app, const RouteRequest& req);

// GitHub repository access, held only by a control plane on the person's own computer.
HttpResponse githubStatus(App& app, const RouteRequest& req);
HttpResponse githubDevice(App& app, const RouteRequest& req);
HttpResponse githubRepos(App& app, const RouteRequest& req);
HttpResponse githubDisconnect(App& app, const RouteRequest& req);
HttpResponse githubDeposit(App& app, const RouteRequest& req);

// Features this deployment lacks answer 501 with their own code, so the interface hides them.
HttpResponse noVms(App& app, const RouteRequest& req);
HttpResponse noAws(App& app, const RouteRequest& req);
HttpResponse noBilling(App& app, const RouteRequest& req);
HttpResponse noGithub(App& app, const RouteRequest& req);
HttpResponse notImplemented(App& app, const RouteRequest& req);

}  // namespace mavo::cp::handlers
