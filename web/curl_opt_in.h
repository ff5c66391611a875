// What a model may opt into beyond the curl arguments of one request: the method named on each
// request line, and the cookies a login request sends. A model that says neither gets exactly
// the arguments it always had.
#pragma once

#include <string>
#include <string_view>

#include <tovu/portforward.h>

namespace tovu::optin {

// "method per request=yes" in [global]: a request line (or a fetch's) may begin with "GET " or
// "POST ", which then decides the method, whatever the page says. True when it does, with the
// line without it in *rest.
bool LineMethod(const HashNode *desc, std::string_view line, bool *post, std::string *rest);

// "login sends cookies=yes" in [global]: the requests of [login] send the cookies the router gave
// so far, which the header file holds. The header text ("Cookie: a=1; b=2"), or "" when the model
// does not opt in, the job is no login or there is no cookie yet.
std::string LoginCookieHeader(const HashNode *desc, const char *job, const std::string &headerFile);

// After a login request that sent cookies: the header file keeps them ahead of the new answer's,
// so each later request has every cookie the login got.
void KeepSentCookies(const SzList *arguments, const std::string &headerFile);

}  // namespace tovu::optin
