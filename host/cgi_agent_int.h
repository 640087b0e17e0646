// Private seam of the CGI request agent: the decoding of one request from its parts, apart
// from the process environment and standard input it normally comes from. Not part of the
// host interface.
#ifndef HOST_CGI_AGENT_INT_H
#define HOST_CGI_AGENT_INT_H

#include <string>
#include <utility>
#include <vector>

// The parts of a request as the web server hands them over (any may be null).
struct HostCgiRequest {
    const char *pszQuery = nullptr;   // QUERY_STRING
    const char *pszMethod = nullptr;  // REQUEST_METHOD
    const char *pszType = nullptr;    // CONTENT_TYPE
    const char *pszLength = nullptr;  // CONTENT_LENGTH
    int iBodyFd = -1;                 // where the body is read from
};

// Appends the request's parameters to listParams: the query string's, then for a
// form-encoded POST of at most 1 MiB whose body arrives whole, the body's.
void HostCgi_DecodeRequest(const HostCgiRequest &req,
                           std::vector<std::pair<std::string, std::string>> &listParams);

#endif
