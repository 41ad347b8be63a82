// The "settings" texts of the catalogue, kept beside the other sections in messages.ts: Russian first,
// English with the same keys (the catalogue's test checks them).

export const ru = {};

export const en = {};
