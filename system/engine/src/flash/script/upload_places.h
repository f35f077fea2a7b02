// Where each device's uploads go in a run. The first device that uploads
// keeps the names the "upload" command has always had, directly in
// "upload/"; every other device of the run gets a directory of its own,
// "upload/<its location>/", so that no device's dump replaces another's.
#pragma once

#include <string>

// Download thread. The directory (ending in "/") that the uploads of
// `device` (its location, or its path without one) go to in this run, made
// when missing. False after the line saying why: no "upload" directory that
// can be written, or that place already holds another device's uploads.
bool upload_place_for(const std::string& device, std::string& dir);

// Forgets the run's places; the engine's stop calls it.
void upload_places_release();
