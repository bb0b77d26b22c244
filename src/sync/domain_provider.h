// Where the uploader gets the service domain for its request addresses (the authenticator in the
// agent: the "domain" claim of the identity token).
#pragma once

#include <string>

namespace ovel::sync {

class DomainProvider {
 public:
  virtual ~DomainProvider() = default;
  // The service domain; empty when none is known. Called from the uploader's worker.
  virtual std::string GetDomain() = 0;
};

}  // namespace ovel::sync
