'use strict';
// The "down" and "up" commands both node peers share. While state.mode is
// 'down' a peer destroys every TCP connection on accept; going down also
// drops the open ones through the peer's own dropAll.
module.exports = function upDownCommands(state, dropAll) {
  return {
    down() {
      state.mode = 'down';
      dropAll();
      return {};
    },
    up() {
      state.mode = 'up';
      return {};
    },
  };
};
