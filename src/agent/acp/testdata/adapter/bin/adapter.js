#!/usr/bin/env node
process.stdout.write("fixture adapter\n");
