// The update server the tool talks to when no other is given: the reference update server
// (tools/update-server) on this machine, at its default port.
#pragma once

#define UPDATE_SERVER_DEFAULT_HOST "127.0.0.1:8740"
#define UPDATE_SERVER_DEFAULT_URL "http://" UPDATE_SERVER_DEFAULT_HOST "/cgi/u"
