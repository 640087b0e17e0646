// vapra_cgi: the web management CGI, run by the web server once per request.
#include "vapra_cgi.h"

int main() { return VapraCgi_Main(); }
