// Keeps each library non-empty while modules are added.
