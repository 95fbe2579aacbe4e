#pragma once

#include "platform/mediaplayer.h"
#include "platform/messageboxes.h"

#include "workdir.h"

// What every window test runs in: a working folder with the shipped data,
// and message boxes and played media recorded instead of shown and played.
struct Sandbox
{
    WorkDir dir;
    platform::RecordingMessageBoxes boxes;
    platform::RecordingMedia media;
};
