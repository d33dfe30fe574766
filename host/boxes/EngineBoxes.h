#pragma once
// The boxes the engine itself provides (sources and sinks of CSV and row files, and Sort),
// registered into an ActionLibrary beside the action pack's prototypes.

class ActionLibrary;

// Adds a prototype of ReadCSV, WriteCSV, ReadRows, WriteRows and Sort (catalogue index -1).
void addEngineBoxes(ActionLibrary* library);
