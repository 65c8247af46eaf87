#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/router.h"
#include "subscriptions/subscription_service.h"

namespace qm::api {

// The subscription list of the configuration: list, add, change, delete,
// and fetch one now. The service does the work; safe from any thread.
struct SubscriptionsHandler {
  subscriptions::SubscriptionService& service;

  http::Response List(http::Request& request);
  http::Response Create(http::Request& request);
  http::Response Update(http::Request& request);
  http::Response Delete(http::Request& request);
  boost::asio::awaitable<http::Response> Refresh(http::Request& request);
};

// Registers GET and POST /subscriptions, PUT and DELETE /subscriptions/:name
// and POST /subscriptions/:name/refresh on the group.
void RegisterSubscriptionRoutes(http::RouteGroup group, SubscriptionsHandler& handler);

}  // namespace qm::api
