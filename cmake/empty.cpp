// Keeps the shell library non-empty before the shell sources exist.
