export function decode(bytes) { return bytes.length; }
