"""What reads the index: a tree's record of its files, full-text search, the
dependency graph and its map, and the MCP server over them.

Everything here lives in the cache's SQLite file beside the summaries
(`store`), and nothing here asks the model anything: a tree's files are
described by `orvantel summarize`, and these parts only read what it kept.
"""
