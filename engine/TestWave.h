// The one test frame every playback sends: a Hann-windowed downward chirp around mid-scale whose
// lowest bit toggles from sample to sample.
#pragma once

#include "AbstractStreams.h"

constexpr uint32_t WavePoints = 11264;

// Makes frame a new array of WavePoints samples holding the test frame.
void BuildWave(TARBWave &frame);
