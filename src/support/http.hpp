// Everything HTTP the modules use: the transfer engine, bodies in memory, capped downloads,
// status texts and query building.
#pragma once

#include "support/http_body.hpp"
#include "support/http_download.hpp"
#include "support/http_text.hpp"
#include "support/http_transfer.hpp"
